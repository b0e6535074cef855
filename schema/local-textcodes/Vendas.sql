CREATE TABLE Vendas (
    NumeroVenda     INTEGER PRIMARY KEY,
    DataEmissao     DATE,
    HoraSaida       TIME,
    TotalGeral      NUMERIC(14,2),
    Vendedor        VARCHAR(60),
    TotalDesc       NUMERIC(14,2),
    VendaCancelada  VARCHAR(1),
    Situacao        VARCHAR(6),
    Motivo          VARCHAR(200),
    qtdeitens       NUMERIC(14,3),
    Transmitido     VARCHAR(1) DEFAULT 'N'
);
CREATE INDEX Vendas_Transmitido ON Vendas (Transmitido);
CREATE INDEX Vendas_DataEmissao ON Vendas (DataEmissao);
