CREATE TABLE VendasDigEnc (
    NumeroVenda  INTEGER NOT NULL,
    DetalhesEnc  VARCHAR(500)
);
CREATE INDEX VendasDigEnc_Venda ON VendasDigEnc (NumeroVenda);
