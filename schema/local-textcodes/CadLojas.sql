CREATE TABLE CadLojas (
    CNPJ          VARCHAR(20),
    DiretorioFTP  VARCHAR(60),
    NomeFantasia  VARCHAR(60),
    RazaoSocial   VARCHAR(120),
    ModeloSat     VARCHAR(40)
);
